// The page's entry. It grows into the app controller; for now it loads the
// style sheet and makes sure every page error reaches the host's log.
import './styles/index.css';
import { installErrorReporting } from './host';

installErrorReporting(window);
